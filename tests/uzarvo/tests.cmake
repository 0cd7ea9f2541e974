# The engine's test programs run it in virtual time: each links the virtual
# clock and packet sink in place of the client's adapter functions.
foreach(test uzarvo_uzarvo_stream_window_test uzarvo_uzarvo_stream_test)
  target_sources(${test} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/virtual_stream_link.cpp)
endforeach()
