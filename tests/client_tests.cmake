find_package(nlohmann_json 3 REQUIRED)

pathecho_test(client_unit_tests
  SOURCES
    client/histogram_test.cpp
    client/loss_accounting_test.cpp
    client/metric_line_test.cpp
    client/options_test.cpp
    client/sessions_test.cpp
    client/start_ack_test.cpp
    client/stamp_sender_test.cpp
    client/statistics_test.cpp
    client/status_line_test.cpp
  LIBS client_lib
)

pathecho_test(client_scripted_tests
  SOURCES
    client/client_scripted_test.cpp
    client/client_stamp_test.cpp
    client/scripted_reflector.cpp
    client/scripted_server.cpp
  LIBS twamp_security twamp_common nlohmann_json::nlohmann_json
  DEFINITIONS CLIENT_BINARY="$<TARGET_FILE:pathecho-client>"
)
add_dependencies(client_scripted_tests pathecho-client)

find_package(ZLIB REQUIRED)
pathecho_test(client_plot_tests
  SOURCES client/client_plot_test.cpp client/scripted_server.cpp
  LIBS twamp_security twamp_common nlohmann_json::nlohmann_json ZLIB::ZLIB
  DEFINITIONS CLIENT_BINARY="$<TARGET_FILE:pathecho-client>"
)
add_dependencies(client_plot_tests pathecho-client)

pathecho_test(client_command_line_tests
  SOURCES client/client_command_line_test.cpp
  LIBS nlohmann_json::nlohmann_json
  DEFINITIONS CLIENT_BINARY="$<TARGET_FILE:pathecho-client>"
)
add_dependencies(client_command_line_tests pathecho-client)

# The real client against the real server, once both programs are built here.
if(TARGET pathecho-server)
  pathecho_test(client_end_to_end_tests
    SOURCES client/end_to_end_test.cpp
    DEFINITIONS CLIENT_BINARY="$<TARGET_FILE:pathecho-client>" SERVER_BINARY="$<TARGET_FILE:pathecho-server>"
  )
  add_dependencies(client_end_to_end_tests pathecho-client pathecho-server)

  pathecho_test(security_end_to_end_tests
    SOURCES client/security_end_to_end_test.cpp
    LIBS twamp_common nlohmann_json::nlohmann_json
    DEFINITIONS CLIENT_BINARY="$<TARGET_FILE:pathecho-client>" SERVER_BINARY="$<TARGET_FILE:pathecho-server>"
  )
  add_dependencies(security_end_to_end_tests pathecho-client pathecho-server)

  # A test build of the client that stops 200 ms between a clock read and its send.
  add_executable(pathecho-client-delayed-send ${PROJECT_SOURCE_DIR}/client/main.cpp client/delayed_send_seam.cpp)
  target_link_libraries(pathecho-client-delayed-send PRIVATE client_lib)
  pathecho_test(stamp_end_to_end_tests
    SOURCES client/stamp_end_to_end_test.cpp
    LIBS nlohmann_json::nlohmann_json
    DEFINITIONS CLIENT_BINARY="$<TARGET_FILE:pathecho-client>" SERVER_BINARY="$<TARGET_FILE:pathecho-server>"
      DELAYED_CLIENT_BINARY="$<TARGET_FILE:pathecho-client-delayed-send>"
  )
  add_dependencies(stamp_end_to_end_tests pathecho-client pathecho-server pathecho-client-delayed-send)
endif()
