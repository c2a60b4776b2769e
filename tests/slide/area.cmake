# The media-list tests probe WebP files through the WebP library in the bin folder.
add_dependencies(${target} Pondra)
