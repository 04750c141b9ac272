# One function per kind of target. Every target gets the same warnings, the
# same sanitizer flags, and -ffp-contract=off: the module's arithmetic is
# specified in single precision in a fixed order, and a fused multiply-add
# would change results.

function(snugfit_common target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -ffp-contract=off)
  if(SNUGFIT_SANITIZE)
    string(REPLACE ";" "," _san "${SNUGFIT_SANITIZE}")
    target_compile_options(${target} PRIVATE -fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=${_san})
  endif()
endfunction()

# The host: one shared library, so the module and the application share one
# debug database, one class registry and one test registry. Each folder of
# host/ is a part of it: an object library (an interface library when it is
# headers only) whose target_link_libraries name the parts it may use.
# snugfit_host_library links every part declared before it.
function(snugfit_host_part target)
  if(ARGN)
    add_library(${target} OBJECT ${ARGN})
    snugfit_common(${target})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/host)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/host)
  endif()
  set_property(GLOBAL APPEND PROPERTY SNUGFIT_HOST_PARTS ${target})
endfunction()

function(snugfit_host_library target)
  add_library(${target} SHARED)
  snugfit_common(${target})
  get_property(_parts GLOBAL PROPERTY SNUGFIT_HOST_PARTS)
  target_link_libraries(${target} PUBLIC ${_parts})
endfunction()

# The plug-in module: hidden visibility and a version script, so that only the
# three entries are exported.
function(snugfit_module target)
  add_library(${target} SHARED ${ARGN})
  snugfit_common(${target})
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON PREFIX "lib")
  target_link_options(${target} PRIVATE "-Wl,--version-script=${PROJECT_SOURCE_DIR}/Src/exports.map")
  # The fuzzing build's sanitizer runtime is in the executable that loads
  # the module (clang links it into executables only): found at load time.
  if(NOT SNUGFIT_FUZZ)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/Src/exports.map)
endfunction()

function(snugfit_executable target)
  add_executable(${target} ${ARGN})
  snugfit_common(${target})
endfunction()

# A GoogleTest suite, registered with CTest case by case. THREADED marks a
# suite that CI also runs under ThreadSanitizer (label "threads").
function(snugfit_test target)
  cmake_parse_arguments(T "THREADED" "" "" ${ARGN})
  add_executable(${target} ${T_UNPARSED_ARGUMENTS})
  snugfit_common(${target})
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${target} PRIVATE
    SNUGFIT_MODULE_PATH="$<TARGET_FILE:snugfit>"
    SNUGFIT_APP_PATH="$<TARGET_FILE:snugfit_app>"
    SNUGFIT_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    SNUGFIT_SHARED_MEDIA="${PROJECT_SOURCE_DIR}/../shared/media")
  add_dependencies(${target} snugfit snugfit_app)
  include(GoogleTest)
  set(_labels "")
  if(T_THREADED)
    set(_labels threads)
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 LABELS "${_labels}")
endfunction()
