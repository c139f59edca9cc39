# Helpers shared by every directory. The store and the tool can be built more
# than once, each copy bound to its own profile path: the product uses
# CPLD_PARAM_FILE, each test binary a path of its own inside the build tree.

set(CPLD_WARNINGS -Wall -Wextra -Wpedantic -Wshadow)

# Product code: no exceptions or RTTI, and sections the linker can drop.
function(cpld_product_flags target)
  target_compile_options(${target} PRIVATE ${CPLD_WARNINGS}
    -fno-exceptions -fno-rtti -ffunction-sections -fdata-sections)
endfunction()

# cpld_add_store(<target> <path>): the parameter store bound to <path>.
function(cpld_add_store target path)
  add_library(${target} STATIC ${PROJECT_SOURCE_DIR}/param_store/cpld_param.cc)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE "CPLD_PARAM_FILE=\"${path}\"")
  cpld_product_flags(${target})
endfunction()

# cpld_add_tool(<target> <store>): the setup tool over one copy of the store.
# --as-needed keeps libstdc++ out of the dynamic section: the tool uses none of it.
function(cpld_add_tool target store)
  add_executable(${target} ${PROJECT_SOURCE_DIR}/setup/main.cc)
  target_link_libraries(${target} PRIVATE setup_dialogue ${store})
  cpld_product_flags(${target})
  target_link_options(${target} PRIVATE LINKER:--gc-sections LINKER:--as-needed)
endfunction()

# cpld_test_file(<var> <name>): a profile path of the test binary <name>'s own.
function(cpld_test_file var name)
  set(${var} "${CMAKE_BINARY_DIR}/test-files/${name}/CPLD.conf" PARENT_SCOPE)
endfunction()
