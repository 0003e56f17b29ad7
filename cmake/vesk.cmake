# Shared compile settings of every target of the project.

add_library(vesk_options INTERFACE)
target_compile_options(vesk_options INTERFACE
  -Wall -Wextra -Wformat=2 -Werror=format-security)
if(VESK_WERROR)
  target_compile_options(vesk_options INTERFACE -Werror)
endif()
target_include_directories(vesk_options INTERFACE ${PROJECT_SOURCE_DIR})

# The sanitizer builds exist for the tests: they build what a test runs and nothing else.
set(VESK_INSTRUMENTED OFF)
set(VESK_SANITIZER_COMPILE_FLAGS "")
if(VESK_SANITIZE)
  # GCC's maybe-uninitialized analysis misfires on instrumented standard-library code
  # (std::regex, std::function); the normal build keeps the warning.
  set(VESK_SANITIZER_COMPILE_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer
                                   -fno-sanitize-recover=undefined -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
  set(VESK_INSTRUMENTED ON)
endif()
if(VESK_TSAN)
  set(VESK_SANITIZER_COMPILE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  set(VESK_INSTRUMENTED ON)
endif()
add_compile_options(${VESK_SANITIZER_COMPILE_FLAGS})

# Third-party code built in-tree (a large framework's modules) compiles without the
# sanitizers: instrumenting it costs build and test time and checks nothing of ours. The
# executables still link the sanitizer runtimes.
function(vesk_uninstrumented target)
  get_target_property(opts ${target} COMPILE_OPTIONS)
  if(opts AND VESK_SANITIZER_COMPILE_FLAGS)
    list(REMOVE_ITEM opts ${VESK_SANITIZER_COMPILE_FLAGS})
    set_target_properties(${target} PROPERTIES COMPILE_OPTIONS "${opts}")
  endif()
endfunction()
if(VESK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VESK_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Programs export their symbols so that backtraces name our functions. In the sanitizer
# builds a program is built only when a test or a build step needs it.
function(vesk_program name)
  if(VESK_INSTRUMENTED)
    add_executable(${name} EXCLUDE_FROM_ALL ${ARGN})
  else()
    add_executable(${name} ${ARGN})
  endif()
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(${name} PRIVATE vesk_options)
endfunction()

# The MP3 export starts the "lame" encoder found in "extra" beside the program: the build links
# the system's encoder there for `target`.
find_program(VESK_LAME lame)
function(vesk_place_lame target)
  if(NOT VESK_LAME)
    message(WARNING "lame not found: ${target} cannot export MP3")
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:${target}>/extra
    COMMAND ${CMAKE_COMMAND} -E create_symlink ${VESK_LAME} $<TARGET_FILE_DIR:${target}>/extra/lame
    VERBATIM)
endfunction()
