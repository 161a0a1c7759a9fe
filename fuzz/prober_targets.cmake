# What outsiders feed the prober: its configuration file (every key and
# value) and the parameters of a /probe request.
if(TARGET prober_lib)
  pathecho_fuzz(fuzz_prober_config SOURCES fuzz_prober_config.cpp LIBS prober_lib)
  pathecho_fuzz(fuzz_prober_probe_query SOURCES fuzz_prober_probe_query.cpp LIBS prober_lib fuzz_input)
endif()
