# Development certificates of the local stand-in of the maker's service, made once per build folder
# with the openssl tool: a development CA, a server certificate for 127.0.0.1 and localhost signed
# by it, and an unrelated "rogue" CA with its own server certificate, which the client must refuse.
# Nothing here is committed: every key lives only in the build folder.
include_guard(GLOBAL)

find_program(KELVO_OPENSSL openssl REQUIRED)
set(KELVO_SERVICE_CA_DIR "${CMAKE_BINARY_DIR}/service-ca" CACHE INTERNAL "")

function(_kelvo_openssl)
  execute_process(COMMAND ${KELVO_OPENSSL} ${ARGN}
    WORKING_DIRECTORY "${KELVO_SERVICE_CA_DIR}"
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed: ${err}")
  endif()
endfunction()

function(_kelvo_make_ca prefix subject)
  if(EXISTS "${KELVO_SERVICE_CA_DIR}/${prefix}-server.pem")
    return()
  endif()
  _kelvo_openssl(req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
    -keyout ${prefix}-ca.key -out ${prefix}-ca.pem -days 3650 -subj "/CN=${subject} CA"
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign")
  _kelvo_openssl(req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
    -keyout ${prefix}-server.key -out ${prefix}-server.csr -subj "/CN=127.0.0.1")
  file(WRITE "${KELVO_SERVICE_CA_DIR}/${prefix}-server.ext"
    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n")
  _kelvo_openssl(x509 -req -in ${prefix}-server.csr -CA ${prefix}-ca.pem -CAkey ${prefix}-ca.key
    -CAcreateserial -out ${prefix}-server.pem -days 3650 -extfile ${prefix}-server.ext)
endfunction()

file(MAKE_DIRECTORY "${KELVO_SERVICE_CA_DIR}")
_kelvo_make_ca(dev "Kelvo Tesk development")
_kelvo_make_ca(rogue "Untrusted")
