# The hardware-choice tests load the probe library from the binary folder.
add_dependencies(${target} Tavrin)
