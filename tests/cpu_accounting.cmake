# CPU accounting of whole runs: the CPU log and the load-balance log of a
# short run with tree and mesh gravity must account for its wall time.
pcx_add_process_test(logs_cpu_run SOURCES logs_cpu_run.cpp DEPENDS make_ics)
target_compile_definitions(logs_cpu_run PRIVATE MAKE_ICS="$<TARGET_FILE:make_ics>")
set_tests_properties(logs_cpu_run PROPERTIES PROCESSORS 3)
