# Tests of the server: unit tests of its library, and tests that run the real
# binary in a private network namespace with scripted peers.
add_library(server_test_peers STATIC server/control_peer.cpp)
target_link_libraries(server_test_peers PUBLIC twamp_common)

pathecho_test(server_unit_tests
  SOURCES
    server/deadline_test.cpp
    server/framing_test.cpp
    server/journal_test.cpp
    server/options_test.cpp
    server/reflector_test.cpp
    server/reflector_metrics_test.cpp
    server/allow_list_test.cpp
    server/line_rate_limit_test.cpp
    server/reply_addressing_test.cpp
    server/stamp_reflector_test.cpp
    server/stamp_reply_test.cpp
    server/stamp_sessions_test.cpp
    server/stamp_tlv_answer_test.cpp
    server/stamp_policies_test.cpp
  LIBS server_lib server_test_peers
)


pathecho_test(server_binary_tests
  SOURCES
    server/server_binary_test.cpp
    server/stamp_binary_test.cpp
  LIBS server_test_peers twamp_security
  DEFINITIONS SERVER_BINARY="$<TARGET_FILE:pathecho-server>"
  EVERY_ENGINE
)
add_dependencies(server_binary_tests pathecho-server)

# The reflector benchmark against a bare echo (not a test): a one-second smoke
# run in the optimised build only.
add_executable(pathecho-bench bench/reflector_bench.cpp bench/crypto_cost.cpp)
target_link_libraries(pathecho-bench PRIVATE client_lib server_test_peers test_harness twamp_security)
target_compile_definitions(pathecho-bench PRIVATE SERVER_BINARY="$<TARGET_FILE:pathecho-server>")
add_dependencies(pathecho-bench pathecho-server)
if(NOT PATHECHO_SANITIZE)
  add_test(NAME bench.smoke COMMAND pathecho-bench --smoke --seconds 1)
  set_tests_properties(bench.smoke PROPERTIES TIMEOUT 120 LABELS bench)
endif()
