pcx_add_mpi_test(particles_store SOURCES particles_store.cpp NPROCS 1 3)
pcx_add_mpi_test(velta_units_model SOURCES velta_units_model.cpp NPROCS 1 3)

pcx_add_driver(particles_stop_driver drivers/particles_stop_driver.cpp)
pcx_add_process_test(particles_stops SOURCES particles_stops.cpp DEPENDS particles_stop_driver)
target_compile_definitions(particles_stops PRIVATE DRIVER="$<TARGET_FILE:particles_stop_driver>")
pcx_add_process_test(velta_units_startup SOURCES velta_units_startup.cpp DEPENDS make_ics)
target_compile_definitions(velta_units_startup PRIVATE MAKE_ICS="$<TARGET_FILE:make_ics>")
