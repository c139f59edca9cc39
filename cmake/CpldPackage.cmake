# The store as an installed package for the camera's own programs: the CMake
# package CpldParam (target CpldParam::param_store) and the pkg-config module
# cpld_param, both relocatable: every path in them is relative to where they
# are installed.
include(CMakePackageConfigHelpers)

set(cpld_package_dir lib/cmake/CpldParam)
install(EXPORT CpldParamTargets NAMESPACE CpldParam:: DESTINATION ${cpld_package_dir}
        COMPONENT Development)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/CpldParamConfig.cmake
     "include(\"\${CMAKE_CURRENT_LIST_DIR}/CpldParamTargets.cmake\")\n")
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/CpldParamConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/CpldParamConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/CpldParamConfigVersion.cmake
        DESTINATION ${cpld_package_dir} COMPONENT Development)

configure_file(${CMAKE_CURRENT_LIST_DIR}/cpld_param.pc.in
               ${CMAKE_CURRENT_BINARY_DIR}/cpld_param.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/cpld_param.pc DESTINATION lib/pkgconfig
        COMPONENT Development)

# A consumer program built against an install tree of this build's sources,
# through both, and run (through the emulator when cross-compiling).
if(BUILD_TESTING AND CPLD_TEST_PACKAGE)
  add_test(NAME package_consumer
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/package-test.sh
            ${CMAKE_BINARY_DIR}/package-test ${CMAKE_CXX_COMPILER} "${CMAKE_TOOLCHAIN_FILE}"
            ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(package_consumer PROPERTIES TIMEOUT 600)
endif()
