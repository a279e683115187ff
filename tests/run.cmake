# Run logs, energy statistics and the main loop.
pcx_add_mpi_test(logs_energy_statistics SOURCES logs_energy_statistics.cpp NPROCS 1 3)
pcx_add_mpi_test(logs_cpu_balance SOURCES logs_cpu_balance.cpp NPROCS 1 3)
pcx_add_mpi_test(logs_lines SOURCES logs_lines.cpp NPROCS 1 2 3)
pcx_add_mpi_test(run_sync_points SOURCES run_sync_points.cpp NPROCS 1 2 3)
pcx_add_mpi_test(run_output_times SOURCES run_output_times.cpp NPROCS 1)
pcx_add_mpi_test(run_timeline_rescale SOURCES run_timeline_rescale.cpp NPROCS 1 3)

pcx_add_driver(run_loop_driver drivers/run_loop_driver.cpp)
pcx_add_process_test(run_main_loop SOURCES run_main_loop.cpp DEPENDS run_loop_driver make_ics)
target_compile_definitions(run_main_loop PRIVATE DRIVER="$<TARGET_FILE:run_loop_driver>"
                                                 MAKE_ICS="$<TARGET_FILE:make_ics>")
