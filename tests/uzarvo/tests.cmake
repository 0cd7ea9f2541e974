# The engine's tests run it in virtual time: their program links the virtual
# clock and packet sink in place of the client's adapter functions.
target_sources(uzarvo_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/virtual_stream_link.cpp)
