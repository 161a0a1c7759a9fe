pathecho_test(client_unit_tests
  SOURCES
    client/loss_accounting_test.cpp
    client/options_test.cpp
    client/statistics_test.cpp
  LIBS client_lib
)

pathecho_test(client_scripted_tests
  SOURCES
    client/client_scripted_test.cpp
    client/scripted_server.cpp
  LIBS twamp_common
  DEFINITIONS CLIENT_BINARY="$<TARGET_FILE:client>"
)
add_dependencies(client_scripted_tests client)

pathecho_test(client_command_line_tests
  SOURCES client/client_command_line_test.cpp
  DEFINITIONS CLIENT_BINARY="$<TARGET_FILE:client>"
)
add_dependencies(client_command_line_tests client)
