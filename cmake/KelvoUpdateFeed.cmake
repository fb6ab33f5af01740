# The application's software updates: where the update framework finds the feed, and the Ed25519
# key that signs the update archives.
#
# Development builds generate their own key pair once per build folder (the local service stand-in
# signs archives with its private half; nothing of it is committed) and read the feed from the
# stand-in. The production build reads the maker's feed and takes the maker's public key from
# KELVO_UPDATE_PUBLIC_ED_KEY (base64 of the raw 32-byte key); without it the bundle names no key
# and the framework refuses to update.
#
# Sets KELVO_UPDATE_FEED_URL, KELVO_UPDATE_PUBLIC_KEY and, in development, KELVO_UPDATE_SIGNING_KEY
# in the including folder; the key pair is made only once.

set(KELVO_UPDATE_FEED_PATH "/v1/updates/feed")
if(KELVO_PRODUCTION)
  set(KELVO_UPDATE_PUBLIC_ED_KEY "" CACHE STRING "The maker's Ed25519 update key (base64 of the raw 32 bytes)")
  set(KELVO_UPDATE_FEED_URL "https://api.kelvoaudio.com${KELVO_UPDATE_FEED_PATH}")
  set(KELVO_UPDATE_PUBLIC_KEY "${KELVO_UPDATE_PUBLIC_ED_KEY}")
  get_property(warned GLOBAL PROPERTY KELVO_UPDATE_KEY_WARNED)
  if(KELVO_UPDATE_PUBLIC_KEY STREQUAL "" AND NOT warned)
    message(WARNING "KELVO_UPDATE_PUBLIC_ED_KEY is not set: this build will not update itself")
    set_property(GLOBAL PROPERTY KELVO_UPDATE_KEY_WARNED TRUE)
  endif()
  return()
endif()

find_program(KELVO_OPENSSL openssl REQUIRED)
if(NOT DEFINED KELVO_SERVICE_DEFAULT_PORT)
  set(KELVO_SERVICE_DEFAULT_PORT 47811 CACHE STRING "Port of the local service stand-in")
endif()
set(KELVO_UPDATE_FEED_URL "https://127.0.0.1:${KELVO_SERVICE_DEFAULT_PORT}${KELVO_UPDATE_FEED_PATH}")
set(KELVO_UPDATE_SIGNING_KEY "${CMAKE_BINARY_DIR}/update-key/ed25519.key")
if(NOT EXISTS "${KELVO_UPDATE_SIGNING_KEY}")
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/update-key")
  execute_process(COMMAND ${KELVO_OPENSSL} genpkey -algorithm ed25519 -out "${KELVO_UPDATE_SIGNING_KEY}"
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl genpkey failed: ${err}")
  endif()
endif()
# The raw public key is the last 32 bytes of its DER form.
execute_process(COMMAND ${KELVO_OPENSSL} pkey -in "${KELVO_UPDATE_SIGNING_KEY}" -pubout -outform DER
  COMMAND tail -c 32
  COMMAND ${KELVO_OPENSSL} base64 -A
  OUTPUT_VARIABLE KELVO_UPDATE_PUBLIC_KEY OUTPUT_STRIP_TRAILING_WHITESPACE RESULTS_VARIABLE rcs)
if(NOT rcs STREQUAL "0;0;0" OR NOT KELVO_UPDATE_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]+=$")
  message(FATAL_ERROR "The development update key cannot be read (${rcs})")
endif()
