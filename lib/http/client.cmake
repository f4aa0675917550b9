# The client side: HTTP/1.1 over TCP or TLS with kept-alive connections and streamed bodies.
irc_library(NAME http_client
  SOURCES src/client.cpp src/client_url.cpp
  DEPS async)

# Test helpers shared with the cluster client's tests: throwaway certificates and a scripted
# server.
add_library(http_client_testing STATIC test/client_testing.cpp)
target_include_directories(http_client_testing PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/test)
target_link_libraries(http_client_testing PUBLIC async)

irc_test(NAME http_client_test
  SOURCES test/client_test.cpp
  DEPS http_client http_client_testing
  TIMEOUT 120)
