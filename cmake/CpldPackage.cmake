# SPDX-License-Identifier: MIT
# The store as an installed package for the camera's own programs: the CMake
# package CpldParam (target CpldParam::param_store) and the pkg-config module
# cpld_param, both relocatable: every path in them is relative to where they
# are installed, in whatever layout the GNUInstallDirs variables give. Both
# carry the project's version and the profile path built into the library.
include(CMakePackageConfigHelpers)

set(cpld_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/CpldParam)
install(EXPORT CpldParamTargets NAMESPACE CpldParam:: DESTINATION ${cpld_package_dir}
        COMPONENT Development)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/CpldParamConfig.cmake
     "# SPDX-License-Identifier: MIT\n"
     "# The store's lock wait uses the C library's thread calls.\n"
     "include(CMakeFindDependencyMacro)\n"
     "set(THREADS_PREFER_PTHREAD_FLAG ON)\n"
     "find_dependency(Threads)\n"
     "include(\"\${CMAKE_CURRENT_LIST_DIR}/CpldParamTargets.cmake\")\n"
     "# The store needs only the C library: a C program links it as C, with no\n"
     "# C++ runtime.\n"
     "get_property(_cpld_configs TARGET CpldParam::param_store PROPERTY IMPORTED_CONFIGURATIONS)\n"
     "foreach(_cpld_config IN LISTS _cpld_configs)\n"
     "  set_property(TARGET CpldParam::param_store\n"
     "               PROPERTY IMPORTED_LINK_INTERFACE_LANGUAGES_\${_cpld_config} C)\n"
     "endforeach()\n"
     "# The profile path that WriteCPLDParam and ReadCPLDParam use.\n"
     "set(CpldParam_PROFILE_FILE \"${CPLD_PARAM_FILE}\")\n")
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/CpldParamConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/CpldParamConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/CpldParamConfigVersion.cmake
        DESTINATION ${cpld_package_dir} COMPONENT Development)

# The .pc file finds the prefix from its own place: as many levels up as the
# pkgconfig directory lies below it. Absolute install directories are taken as
# they are, and such an install tree cannot be moved.
set(cpld_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(cpld_pc_prefix "${CMAKE_INSTALL_PREFIX}")
  set(cpld_pc_includedir "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
  set(cpld_pc_libdir "${CMAKE_INSTALL_FULL_LIBDIR}")
else()
  file(RELATIVE_PATH cpld_pc_to_prefix "/prefix/${cpld_pc_dir}" "/prefix")
  set(cpld_pc_prefix "\${pcfiledir}/${cpld_pc_to_prefix}")
  set(cpld_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  set(cpld_pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/cpld_param.pc.in
               ${CMAKE_CURRENT_BINARY_DIR}/cpld_param.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/cpld_param.pc DESTINATION ${cpld_pc_dir}
        COMPONENT Development)

# Docs go with the store's name, in whatever data directory the layout gives,
# unless the layout names the docs directory itself.
set(cpld_doc_dir ${CMAKE_INSTALL_DOCDIR})
if(cpld_doc_dir STREQUAL "${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME}")
  set(cpld_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/cpld_param)
endif()
# The programs carry their licence to the camera too, in the same place: a
# plain install of both has one copy.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${cpld_doc_dir} COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${cpld_doc_dir} COMPONENT Runtime)

# A consumer program built against an install tree of this build's sources,
# through both, and run (through the emulator when cross-compiling).
if(BUILD_TESTING AND CPLD_TEST_PACKAGE)
  add_test(NAME package_consumer
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/package-test.sh
            ${CMAKE_BINARY_DIR}/package-test ${CMAKE_CXX_COMPILER} "${CMAKE_TOOLCHAIN_FILE}"
            ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(package_consumer PROPERTIES TIMEOUT 600)
  # The programs stay hardened with no build type and under a builder's flags.
  add_test(NAME hardening_under_builder_flags
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/hardening-test.sh
            ${CMAKE_BINARY_DIR}/hardening-test ${CMAKE_CXX_COMPILER} "${CMAKE_TOOLCHAIN_FILE}")
  set_tests_properties(hardening_under_builder_flags PROPERTIES TIMEOUT 600)
endif()
