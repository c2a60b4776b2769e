# What `cmake --install` puts under the prefix, as for a Debian C library:
#   <libdir>/libkerrow.so              the engine
#   <libdir>/kerrow/                   its sibling libraries and the zoom tool, which the
#                                      engine loads from the folder of the host executable:
#                                      a host ships them beside its program
#   <includedir>/kerrow/*.h            the public headers
#   <libdir>/pkgconfig/kerrow.pc       `pkg-config --cflags --libs kerrow`; its variable
#                                      siblingdir names <libdir>/kerrow
include(GNUInstallDirs)
set(KW_INSTALL_SIBLINGDIR ${CMAKE_INSTALL_LIBDIR}/kerrow)

install(TARGETS kerrow LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${KW_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kerrow)

# Every target of a folder below siblings/ is a sibling.
foreach(f ${KW_SIBLING_LISTS})
  get_filename_component(d ${f} DIRECTORY)
  get_property(targets DIRECTORY ${d} PROPERTY BUILDSYSTEM_TARGETS)
  install(TARGETS ${targets}
          LIBRARY DESTINATION ${KW_INSTALL_SIBLINGDIR}
          RUNTIME DESTINATION ${KW_INSTALL_SIBLINGDIR})
endforeach()

# The prefix is known only when the install runs (`cmake --install --prefix`), so the
# pkg-config file is written then.
install(CODE "
  set(KW_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(KW_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(KW_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(KW_PC_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/cmake/kerrow.pc.in\" \"${CMAKE_BINARY_DIR}/kerrow.pc\" @ONLY)
")
install(FILES ${CMAKE_BINARY_DIR}/kerrow.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
