# The readers of pictures run the WebP library and the zoom tool from the bin folder.
add_dependencies(${target} Pondra Fennick)
