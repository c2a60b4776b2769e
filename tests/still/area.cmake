# The still-picture tests run the WebP library and the zoom tool from the bin folder,
# make WebP files with libwebpmux, and load stand-in WebP libraries copied into a
# temporary executable folder.
add_dependencies(${target} Pondra Fennick kerrow)
pkg_check_modules(STILL_WEBPMUX REQUIRED IMPORTED_TARGET libwebp libwebpmux)
target_link_libraries(${target} PRIVATE PkgConfig::STILL_WEBPMUX)

foreach(fake noclose noframe)
  add_library(still_pondra_${fake} SHARED ${CMAKE_CURRENT_LIST_DIR}/fake_pondra.c)
  set_target_properties(still_pondra_${fake} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/still_fake)
  add_dependencies(${target} still_pondra_${fake})
endforeach()
target_compile_definitions(still_pondra_noframe PRIVATE FAKE_WITH_CLOSE=1)
target_compile_definitions(${target} PRIVATE
  KW_STILL_NOCLOSE_LIBRARY="$<TARGET_FILE:still_pondra_noclose>"
  KW_STILL_NOFRAME_LIBRARY="$<TARGET_FILE:still_pondra_noframe>"
  KW_STILL_KERROW_LIBRARY="$<TARGET_FILE:kerrow>")
