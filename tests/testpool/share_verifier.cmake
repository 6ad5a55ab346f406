# The check the test pool applies to every submitted share.
add_library(norvel_share_verifier STATIC ${CMAKE_CURRENT_LIST_DIR}/share_verifier.cpp)
target_include_directories(norvel_share_verifier PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(norvel_share_verifier PUBLIC norvel_core)

norvel_add_test(share_verifier_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/share_verifier_test.cpp
  LIBS norvel_share_verifier norvel_proof)
