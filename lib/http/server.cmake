# The server side: listener and sessions, router, request helpers, WebSocket upgrade, and the
# operations endpoints.
irc_library(NAME http_server
  SOURCES src/server.cpp src/server_router.cpp src/server_request.cpp src/server_websocket.cpp
          src/server_streams.cpp src/ws_sender.cpp src/server_ops.cpp
  DEPS async metrics
  PRIVATE_DEPS logging)

irc_test(NAME http_server_test
  SOURCES test/server_test.cpp test/router_test.cpp test/request_test.cpp test/ops_test.cpp
          test/message_test.cpp test/websocket_test.cpp test/ws_sender_test.cpp
  DEPS http_server logging
  TIMEOUT 120)
