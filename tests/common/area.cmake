add_dependencies(${target} kerrow)
target_compile_definitions(${target} PRIVATE
  KW_EXPORT_LIST_FILE="${KW_EXPORT_LIST}"
  KW_SHARED_LIBRARY="$<TARGET_FILE:kerrow>")
add_test(NAME common.PublicHeadersCompileAsC
         COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target kerrow_c_headers)
set_tests_properties(common.PublicHeadersCompileAsC PROPERTIES LABELS common TIMEOUT 300)
