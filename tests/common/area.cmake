add_dependencies(${target} kerrow)
target_compile_definitions(${target} PRIVATE
  KW_EXPORT_LIST_FILE="${KW_EXPORT_LIST}"
  KW_SHARED_LIBRARY="$<TARGET_FILE:kerrow>")
add_test(NAME common.PublicHeadersCompileAsC
         COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target kerrow_c_headers)
set_tests_properties(common.PublicHeadersCompileAsC PROPERTIES LABELS common TIMEOUT 300)

# The layering of the subsystems: an include of a folder a subsystem may not use
# does not build; the controls (allowed includes) do.
foreach(entry ${KW_LAYER_PROBES})
  string(REPLACE ":" ";" probe "${entry}")
  list(GET probe 0 layer)
  list(GET probe 1 header)
  list(GET probe 2 allowed)
  string(MAKE_C_IDENTIFIER "${layer}_${header}" id)
  add_test(NAME common.Layering.${id}
           COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target kw_probe_${id})
  set(will_fail ON)
  if(allowed STREQUAL "yes")
    set(will_fail OFF)
  endif()
  set_tests_properties(common.Layering.${id} PROPERTIES LABELS common TIMEOUT 300 WILL_FAIL ${will_fail})
endforeach()
