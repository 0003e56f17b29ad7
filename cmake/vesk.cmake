# Shared compile settings of every target of the project.

add_library(vesk_options INTERFACE)
target_compile_options(vesk_options INTERFACE
  -Wall -Wextra -Wformat=2 -Werror=format-security)
if(VESK_WERROR)
  target_compile_options(vesk_options INTERFACE -Werror)
endif()
target_include_directories(vesk_options INTERFACE ${PROJECT_SOURCE_DIR})

if(VESK_SANITIZE)
  # GCC's maybe-uninitialized analysis misfires on instrumented standard-library code
  # (std::regex, std::function); the normal build keeps the warning.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VESK_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(VESK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VESK_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Programs export their symbols so that backtraces name our functions.
function(vesk_program name)
  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(${name} PRIVATE vesk_options)
endfunction()
