# The WebP case loads the WebP library from the folder of the test binary.
if(TARGET Pondra)
  add_dependencies(${target} Pondra)
endif()
