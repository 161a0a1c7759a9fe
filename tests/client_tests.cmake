pathecho_test(client_unit_tests
  SOURCES
    client/loss_accounting_test.cpp
    client/options_test.cpp
    client/statistics_test.cpp
  LIBS client_lib
)
