# The browser flasher's WebAssembly module (web/module/), built only where
# emscripten is installed: a configure of its own under emcmake, in
# web-module/ of this build folder, writing corvane-flash.js into web/site/
# beside the page's files. Without emcmake this file does nothing.
# The Debian packages carry no page: their build leaves the module out
# (debian/rules), and with it dpkg-buildflags' hardening flags, which wasm-ld
# cannot link (__stack_chk_guard).
option(CORVANE_WEB_MODULE "Build the browser flasher's WebAssembly module where emscripten is" ON)
find_program(CORVANE_EMCMAKE emcmake)
if(NOT CORVANE_WEB_MODULE OR NOT CORVANE_EMCMAKE)
  return()
endif()
include(ExternalProject)
# emcc's optimizer runs under node and needs Debian's node modules (acorn),
# which a node from elsewhere does not look for.
set(corvane_web_env ${CMAKE_COMMAND} -E env)
if(IS_DIRECTORY /usr/share/nodejs)
  list(APPEND corvane_web_env "NODE_PATH=/usr/share/nodejs")
endif()
find_program(CORVANE_NODE node)
set(corvane_web_tests OFF)
if(BUILD_TESTING AND CORVANE_NODE)
  set(corvane_web_tests ON)
endif()
set(CORVANE_WEB_OUTPUT ${CMAKE_BINARY_DIR}/web/site)
ExternalProject_Add(corvane_web_module
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/web/module
  BINARY_DIR ${CMAKE_BINARY_DIR}/web-module
  CONFIGURE_COMMAND ${corvane_web_env} ${CORVANE_EMCMAKE} ${CMAKE_COMMAND} -S <SOURCE_DIR> -B <BINARY_DIR>
                    -G ${CMAKE_GENERATOR} -DCORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}
                    -DCORVANE_WEB_OUTPUT=${CORVANE_WEB_OUTPUT} -DCORVANE_WEB_TESTS=${corvane_web_tests}
                    -DCORVANE_VERSION=${PROJECT_VERSION} -DCORVANE_WERROR=${CORVANE_WERROR}
  BUILD_COMMAND ${corvane_web_env} ${CMAKE_COMMAND} --build <BINARY_DIR>
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${CORVANE_WEB_OUTPUT}/corvane-flash.js)

# The module's own tests under node, against the emulator's bootloader
# built beside it; the .mtp files and keys come from corvane-mtp.
if(corvane_web_tests)
  foreach(part Codec FileCheck Flash Feed)
    string(REGEX REPLACE "([a-z])([A-Z])" "\\1_\\2" file ${part})
    string(TOLOWER ${file} file)
    add_test(NAME WebModule.${part}
             COMMAND ${CORVANE_NODE} --test ${PROJECT_SOURCE_DIR}/web/module/tests/${file}.test.js)
    set_tests_properties(WebModule.${part} PROPERTIES TIMEOUT 120 ENVIRONMENT
      "CORVANE_FLASH_JS=${CORVANE_WEB_OUTPUT}/corvane-flash.js;\
CORVANE_BOOTLOADER_MODEL_JS=${CMAKE_BINARY_DIR}/web-module/tests/bootloader-model.js;\
CORVANE_MTP=$<TARGET_FILE:corvane-mtp>")
  endforeach()
endif()
