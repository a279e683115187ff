pcx_add_mpi_test(startup_settings SOURCES startup_settings.cpp NPROCS 1 2 3)
pcx_add_mpi_test(startup_ranges SOURCES startup_ranges.cpp NPROCS 1 3)
pcx_add_process_test(startup_parameter_file SOURCES startup_parameter_file.cpp DEPENDS make_ics)
pcx_add_process_test(startup_checks SOURCES startup_checks.cpp DEPENDS make_ics)
pcx_add_process_test(startup_range_stops SOURCES startup_range_stops.cpp DEPENDS make_ics)
foreach(t startup_parameter_file startup_checks startup_range_stops)
  target_compile_definitions(${t} PRIVATE MAKE_ICS="$<TARGET_FILE:make_ics>")
endforeach()

# Stops reached while the task that prints the reason is held back (by a
# library preloaded into the job): the reason must reach the output.
add_library(pcx_delay_task_output SHARED delay_task_output.cpp)
target_link_libraries(pcx_delay_task_output PRIVATE ${CMAKE_DL_LIBS})
pcx_add_process_test(startup_delayed_stops SOURCES startup_delayed_stops.cpp
                     DEPENDS pcx_delay_task_output run_loop_driver restart_driver pm_driver diagnostics_stop_driver
                             make_ics)
target_compile_definitions(startup_delayed_stops PRIVATE
  DELAY_LIBRARY="$<TARGET_FILE:pcx_delay_task_output>" MAKE_ICS="$<TARGET_FILE:make_ics>"
  RUN_LOOP_DRIVER="$<TARGET_FILE:run_loop_driver>" RESTART_DRIVER="$<TARGET_FILE:restart_driver>"
  PM_DRIVER="$<TARGET_FILE:pm_driver>" DIAGNOSTICS_DRIVER="$<TARGET_FILE:diagnostics_stop_driver>")

# The end of a job whose launcher answers a finalizing task too late (task 0
# skips MPI_Finalize by a library preloaded into the job).
add_library(pcx_skip_task_finalize SHARED skip_task_finalize.cpp)
target_link_libraries(pcx_skip_task_finalize PRIVATE ${CMAKE_DL_LIBS})
pcx_add_process_test(startup_late_finalize SOURCES startup_late_finalize.cpp
                     DEPENDS pcx_skip_task_finalize make_ics)
target_compile_definitions(startup_late_finalize PRIVATE
  SKIP_FINALIZE_LIBRARY="$<TARGET_FILE:pcx_skip_task_finalize>" MAKE_ICS="$<TARGET_FILE:make_ics>")
