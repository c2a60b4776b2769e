# The install test installs the build it belongs to: everything that is installed
# must be built first.
add_dependencies(${target} kerrow)
foreach(f ${KW_SIBLING_LISTS})
  get_filename_component(d ${f} DIRECTORY)
  get_property(sibling_targets DIRECTORY ${d} PROPERTY BUILDSYSTEM_TARGETS)
  add_dependencies(${target} ${sibling_targets})
endforeach()
target_compile_definitions(${target} PRIVATE
  KW_CMAKE_COMMAND="${CMAKE_COMMAND}"
  KW_C_COMPILER="${CMAKE_C_COMPILER}"
  KW_INSTALL_LIBDIR="${CMAKE_INSTALL_LIBDIR}"
  KW_INSTALL_INCLUDEDIR="${CMAKE_INSTALL_INCLUDEDIR}")
