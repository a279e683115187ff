pcx_add_mpi_test(system_services SOURCES system_services.cpp NPROCS 1 2 3 4)
pcx_add_mpi_test(system_arena SOURCES system_arena.cpp NPROCS 1 3)

pcx_add_driver(arena_stop_driver drivers/arena_stop_driver.cpp)
pcx_add_process_test(system_arena_stops SOURCES system_arena_stops.cpp DEPENDS arena_stop_driver)
target_compile_definitions(system_arena_stops PRIVATE DRIVER="$<TARGET_FILE:arena_stop_driver>")
