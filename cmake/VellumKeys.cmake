# Signing keys.
#
# No private key lives in the source tree.  VELLUM_SIGNING_KEY names the
# maker's RSA private key (PEM); when it is empty, the build makes a 512-bit
# development key pair once in the build directory and uses that.  The
# key's public-key blob, ${VELLUM_KEY_BLOB} (target vellum_devkey), is what
# a program's resource file includes as
#     KORVANEKEY 256 "korvanekey.bin"
# (the file lies in ${VELLUM_RES_DIR}, on the include path that
# vellum_add_resources passes).  ${VELLUM_SIGNING_KEY_PEM} is the private key
# that `vla sign --key` takes to sign archives for that program, and
# ${VELLUM_VLA} the native `vla` to run in build steps and tests on either
# face (a generator expression natively; depend on target vellum_native_vla).
#
# The unit tests sign with keys of their own (512 and 2048 bits, target
# vellum_testkeys), made the same way and kept in the build directory; their
# resources come in through ${VELLUM_RES_DIR}/authkeys.rc.

set(VELLUM_SIGNING_KEY "" CACHE FILEPATH
    "RSA private key (PEM) that archives are signed with; empty: a development key made in the build directory")

find_program(VELLUM_OPENSSL NAMES openssl REQUIRED)
set(VELLUM_KEY_DIR ${PROJECT_BINARY_DIR}/keys)
set(VELLUM_KEYBLOB_SCRIPT ${PROJECT_SOURCE_DIR}/cmake/keyblob.py)

# vellum_make_key(<pem> <bits>): a new key at <pem>, made once.
function(vellum_make_key pem bits)
  add_custom_command(OUTPUT ${pem}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VELLUM_KEY_DIR}
    COMMAND ${VELLUM_OPENSSL} genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:${bits} -out ${pem}
    COMMENT "Making a ${bits}-bit RSA key ${pem}"
    VERBATIM)
endfunction()

# vellum_key_blob(<kind: public|private> <pem> <out>)
function(vellum_key_blob kind pem out)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VELLUM_RES_DIR}
    COMMAND ${Python3_EXECUTABLE} ${VELLUM_KEYBLOB_SCRIPT} ${kind} ${VELLUM_OPENSSL} ${pem} ${out}
    DEPENDS ${pem} ${VELLUM_KEYBLOB_SCRIPT}
    COMMENT "Writing the ${kind}-key blob ${out}"
    VERBATIM)
endfunction()

option(VELLUM_RELEASE "A build to ship: refuses the development key unless VELLUM_ALLOW_DEVELOPMENT_KEY is on" OFF)
option(VELLUM_ALLOW_DEVELOPMENT_KEY "Let a release build (VELLUM_RELEASE) bake the development key" OFF)

if(VELLUM_SIGNING_KEY)
  get_filename_component(VELLUM_SIGNING_KEY_PEM ${VELLUM_SIGNING_KEY} ABSOLUTE)
  if(NOT EXISTS ${VELLUM_SIGNING_KEY_PEM})
    message(FATAL_ERROR "VELLUM_SIGNING_KEY: no key at ${VELLUM_SIGNING_KEY_PEM}")
  endif()
  set(VELLUM_DEVELOPMENT_KEY OFF)
else()
  set(VELLUM_SIGNING_KEY_PEM ${VELLUM_KEY_DIR}/devkey.pem)
  vellum_make_key(${VELLUM_SIGNING_KEY_PEM} 512)
  set(VELLUM_DEVELOPMENT_KEY ON)
  # Said on every configure: a program with this key accepts whatever anyone
  # with this build tree signs, and the key is a throw-away 512-bit one.
  if(VELLUM_RELEASE AND NOT VELLUM_ALLOW_DEVELOPMENT_KEY)
    message(FATAL_ERROR "A release build needs the maker's key: pass -DVELLUM_SIGNING_KEY=/path/to/key.pem "
      "(or -DVELLUM_ALLOW_DEVELOPMENT_KEY=ON to ship the development key on purpose).")
  endif()
  message(WARNING "DEVELOPMENT KEY: the programs of this build (${PROJECT_BINARY_DIR}) accept archives signed "
    "with the throw-away 512-bit key ${VELLUM_SIGNING_KEY_PEM}, made for this build tree only. Do not ship them; "
    "build with -DVELLUM_SIGNING_KEY=/path/to/key.pem (docs/signing.md).")
endif()
set(VELLUM_KEY_BLOB ${VELLUM_RES_DIR}/korvanekey.bin)
vellum_key_blob(public ${VELLUM_SIGNING_KEY_PEM} ${VELLUM_KEY_BLOB})
add_custom_target(vellum_devkey DEPENDS ${VELLUM_KEY_BLOB})

# The test keys and what the unit tests find in their resources: the public
# blobs (KORVANEKEY is the 512-bit one), the private keys in both forms
# (PEM for the signing code of `vla`, blobs for CryptoAPI), and a file
# signed by the openssl program with both keys.
set(VELLUM_TEST_KEY_FILES "")
foreach(bits 512 2048)
  set(pem ${VELLUM_KEY_DIR}/authtest${bits}.pem)
  vellum_make_key(${pem} ${bits})
  vellum_key_blob(public ${pem} ${VELLUM_RES_DIR}/authtest${bits}.pub)
  vellum_key_blob(private ${pem} ${VELLUM_RES_DIR}/authtest${bits}.priv)
  add_custom_command(OUTPUT ${VELLUM_RES_DIR}/authtest${bits}.pem
    COMMAND ${CMAKE_COMMAND} -E copy ${pem} ${VELLUM_RES_DIR}/authtest${bits}.pem
    DEPENDS ${pem} VERBATIM)
  add_custom_command(OUTPUT ${VELLUM_RES_DIR}/authkat${bits}.sig
    COMMAND ${Python3_EXECUTABLE} ${VELLUM_KEYBLOB_SCRIPT} sign ${VELLUM_OPENSSL} ${pem}
            ${VELLUM_RES_DIR}/authkat.bin ${VELLUM_RES_DIR}/authkat${bits}.sig
    DEPENDS ${pem} ${VELLUM_RES_DIR}/authkat.bin ${VELLUM_KEYBLOB_SCRIPT}
    VERBATIM)
  list(APPEND VELLUM_TEST_KEY_FILES ${VELLUM_RES_DIR}/authtest${bits}.pub
       ${VELLUM_RES_DIR}/authtest${bits}.priv ${VELLUM_RES_DIR}/authtest${bits}.pem
       ${VELLUM_RES_DIR}/authkat${bits}.sig)
endforeach()
add_custom_command(OUTPUT ${VELLUM_RES_DIR}/authkat.bin
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VELLUM_RES_DIR}
  COMMAND ${VELLUM_OPENSSL} rand -out ${VELLUM_RES_DIR}/authkat.bin 3000
  VERBATIM)
configure_file(${PROJECT_SOURCE_DIR}/cmake/authkeys.rc.in ${VELLUM_RES_DIR}/authkeys.rc COPYONLY)
list(APPEND VELLUM_TEST_KEY_FILES ${VELLUM_RES_DIR}/authkat.bin ${VELLUM_RES_DIR}/authkeys.rc)
add_custom_target(vellum_testkeys DEPENDS ${VELLUM_TEST_KEY_FILES})

# The `vla` program of the native face, for signing at build time.  The
# cross build has none of its own (no OpenSSL for the Windows face), so it
# builds the native one beside it: ${VELLUM_VLA}, target vellum_native_vla.
if(CMAKE_CROSSCOMPILING)
  include(ExternalProject)
  set(VELLUM_NATIVE_DIR ${PROJECT_BINARY_DIR}/native)
  set(VELLUM_VLA ${VELLUM_NATIVE_DIR}/tools/vla)
  ExternalProject_Add(vellum_native_vla
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${VELLUM_NATIVE_DIR}
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DVELLUM_BUILD_TESTS=OFF
               -DVELLUM_SIGNING_KEY=${VELLUM_SIGNING_KEY_PEM}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target vla --parallel 8
    INSTALL_COMMAND ""
    # The inner build is incremental; without this a change to the tool's
    # sources would leave the tests running the old tool.
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${VELLUM_VLA}
    DEPENDS vellum_devkey)
else()
  set(VELLUM_VLA $<TARGET_FILE:vla>)
  add_custom_target(vellum_native_vla)
  add_dependencies(vellum_native_vla vla)
endif()

# Archives made and signed by `vla` with the test keys: the tests check
# them on both faces, so a signature of `vla sign` is checked by the
# Windows face's CryptoAPI as well.
foreach(bits 512 2048)
  set(signed ${VELLUM_RES_DIR}/authsigned${bits}.vla)
  add_custom_command(OUTPUT ${signed}
    COMMAND ${VELLUM_VLA} create ${signed} authkat.bin
    COMMAND ${VELLUM_VLA} sign ${signed} --key ${VELLUM_KEY_DIR}/authtest${bits}.pem
    DEPENDS vellum_native_vla ${VELLUM_RES_DIR}/authkat.bin ${VELLUM_KEY_DIR}/authtest${bits}.pem
    WORKING_DIRECTORY ${VELLUM_RES_DIR}
    COMMENT "Signing a test archive with the ${bits}-bit test key"
    VERBATIM)
  list(APPEND VELLUM_TEST_KEY_FILES ${signed})
endforeach()
add_custom_target(vellum_signed_fixtures DEPENDS ${VELLUM_RES_DIR}/authsigned512.vla ${VELLUM_RES_DIR}/authsigned2048.vla)
add_dependencies(vellum_testkeys vellum_signed_fixtures)
