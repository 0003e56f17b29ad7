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
  # A position-independent program fixes up every address its data holds at each start, and
  # the sanitizers' data holds about a million: a third of an instrumented test program's
  # start, paid once per test. Linked at a fixed address, nothing is left to fix up.
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
  set(VESK_INSTRUMENTED ON)
endif()
if(VESK_TSAN)
  set(VESK_SANITIZER_COMPILE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  set(VESK_INSTRUMENTED ON)
endif()
add_compile_options(${VESK_SANITIZER_COMPILE_FLAGS})
# Each function and variable in a section of its own, so that a program's link keeps only
# what it calls: the framework's modules compile to one object each, most of it unused.
if(NOT VESK_INSTRUMENTED AND NOT VESK_FUZZ)
  add_compile_options(-ffunction-sections -fdata-sections)
endif()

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

# Programs export our own functions so that backtraces name them; the framework's stay
# unexported, so that the link can drop what the program never calls (exported functions are
# all kept) and the program loads a seventh of the symbol table. In the sanitizer builds a
# program is built only when a test or a build step needs it.
function(vesk_program name)
  if(VESK_INSTRUMENTED)
    add_executable(${name} EXCLUDE_FROM_ALL ${ARGN})
  else()
    add_executable(${name} ${ARGN})
    target_link_options(${name} PRIVATE -Wl,--gc-sections)
  endif()
  target_link_options(${name} PRIVATE
    -Wl,--dynamic-list=${PROJECT_SOURCE_DIR}/cmake/exported_symbols.list)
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

# The sanitizer builds leave the framework uninstrumented, so they can link the normal build's
# framework library instead of compiling the framework a second time: the module sources are
# dropped from vesk_juce, which keeps its headers, definitions and system libraries, and the
# given library is linked in its place. Its classes must then be laid out as the library was
# compiled, without the framework's debug members (leak counters and the like). The
# ThreadSanitizer build is optimised as the normal build is; the Debug build of
# AddressSanitizer gets the framework's release marker (_NDEBUG) instead of its debug one
# (_DEBUG) on every user of the framework, while NDEBUG stays unset, so the C library's
# assert() still checks our own code.
set(VESK_JUCE_PREBUILT "" CACHE FILEPATH
  "The normal build's libvesk_juce.a, linked instead of compiling the framework (sanitizer builds)")
function(vesk_link_prebuilt_juce)
  if(NOT VESK_JUCE_PREBUILT OR NOT TARGET vesk_juce)
    return()
  endif()
  if(NOT VESK_INSTRUMENTED)
    message(FATAL_ERROR "VESK_JUCE_PREBUILT is for the sanitizer builds, whose framework is "
                        "compiled as the normal build's")
  endif()
  get_property(targets DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(t MATCHES "^juce_" AND type STREQUAL "INTERFACE_LIBRARY")
      set_property(TARGET ${t} PROPERTY INTERFACE_SOURCES "")
      get_target_property(defs ${t} INTERFACE_COMPILE_DEFINITIONS)
      if(defs)
        # The framework's "$<IF:$<CONFIG:DEBUG>,DEBUG=1 _DEBUG=1,NDEBUG=1 _NDEBUG=1>", as its
        # unquoted words became list items.
        string(REPLACE "DEBUG=1;_DEBUG=1,NDEBUG=1" "_NDEBUG=1,NDEBUG=1" released "${defs}")
        if(NOT released STREQUAL defs)
          set_property(TARGET ${t} PROPERTY INTERFACE_COMPILE_DEFINITIONS "${released}")
          set(release_marked ON)
        endif()
      endif()
    endif()
  endforeach()
  # A framework that marks its builds otherwise would be laid out apart from the library.
  if(NOT release_marked)
    message(FATAL_ERROR "The framework's build-type definitions were not found: "
                        "VESK_JUCE_PREBUILT cannot be used with this version of it")
  endif()
  set(placeholder ${PROJECT_BINARY_DIR}/generated/vesk_juce_prebuilt.cc)
  file(CONFIGURE OUTPUT ${placeholder} @ONLY
       CONTENT "// The framework is linked from @VESK_JUCE_PREBUILT@.\n")
  target_sources(vesk_juce PRIVATE ${placeholder})
  # First among what vesk_juce passes on, so the framework's system libraries follow it.
  get_target_property(links vesk_juce INTERFACE_LINK_LIBRARIES)
  set_property(TARGET vesk_juce PROPERTY INTERFACE_LINK_LIBRARIES ${VESK_JUCE_PREBUILT} ${links})
endfunction()

# The sanitizer builds build what their tests run: every library and program but the test
# programs is left out of their default target, so one is built there only when a test links
# it or depends on it, wherever it is declared.
function(vesk_instrumented_builds_only_tests)
  if(NOT VESK_INSTRUMENTED)
    return()
  endif()
  vesk_all_targets(targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(links ${t} LINK_LIBRARIES)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$"
       AND NOT "vesk_test_support" IN_LIST links)
      set_property(TARGET ${t} PROPERTY EXCLUDE_FROM_ALL ON)
    endif()
  endforeach()
endfunction()

# Every target of the tree, wherever it is declared, into `out`.
function(vesk_all_targets out)
  set(all "")
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${sub})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND all ${targets})
  endwhile()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# Our libraries are compiled several files to a unit, as the test programs are: most of a
# file's compile time is the headers it shares with its neighbours, and every library is
# compiled again in each sanitizer build. File-local names must therefore differ between the
# files of one library. A file with flags of its own (a source property) stays a unit of its
# own; the framework's library keeps one unit per module.
function(vesk_unity_libraries)
  if(NOT VESK_UNITY_LIBS)
    return()
  endif()
  vesk_all_targets(targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" AND t MATCHES "^vesk_" AND NOT t STREQUAL "vesk_juce")
      set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    endif()
  endforeach()
endfunction()
