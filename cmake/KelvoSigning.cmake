# Development code signing. The signing identities (an anchor and the leaf certificates it issues, the
# team identifier in each leaf's OU) are generated at build time into ${KELVO_SIGNING_DIR}; no key is
# ever part of the sources.
#
#   kelvo_sign_executable(<target> IDENTIFIER <code identifier> [IDENTITY <name>])
# signs the target's executable after each link into its bundle's Contents/_CodeSignature/ (or a
# _CodeSignature/ folder next to it outside a bundle). IDENTITY names the certificate in
# ${KELVO_SIGNING_DIR} ("application" by default: "Developer ID Application: Kelvo Audio (TEAM)").
set(KELVO_TEAM_ID "K3LV0AUD10" CACHE STRING "Team identifier of the development signing identities")
set(KELVO_SIGNING_DIR "${CMAKE_BINARY_DIR}/signing" CACHE INTERNAL "")
set(KELVO_SIGNING_STAMP "${KELVO_SIGNING_DIR}/stamp" CACHE INTERNAL "")

function(kelvo_sign_executable target)
  cmake_parse_arguments(S "" "IDENTIFIER;IDENTITY" "" ${ARGN})
  if(NOT S_IDENTIFIER)
    message(FATAL_ERROR "kelvo_sign_executable(${target}) needs IDENTIFIER")
  endif()
  if(NOT S_IDENTITY)
    set(S_IDENTITY application)
  endif()
  add_dependencies(${target} kelvo_signing_identities kelvo-codesign)
  # The signature is made after each link: identities made anew (a removed signing folder) relink,
  # and so re-sign, the program, which the new anchor then vouches for.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${KELVO_SIGNING_STAMP})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND $<TARGET_FILE:kelvo-codesign> sign --identifier ${S_IDENTIFIER}
            --cert ${KELVO_SIGNING_DIR}/${S_IDENTITY}.pem --key ${KELVO_SIGNING_DIR}/${S_IDENTITY}.key
            $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
