# Subhalo finder: the exchanges of particles and groups, the link radius and
# the two nearest denser neighbours, the finder densities and the
# smoothing-length files, and the finder's pass.
pcx_add_mpi_test(lumtrak_exchange SOURCES lumtrak_exchange.cpp domain_decomp_store.cpp NPROCS 1 2 3 4)
pcx_add_mpi_test(lumtrak_searches
                 SOURCES lumtrak_searches.cpp tree_support.cpp domain_decomp_store.cpp NPROCS 1 3)
pcx_add_mpi_test(lumtrak_pass
                 SOURCES lumtrak_pass.cpp tree_support.cpp domain_decomp_store.cpp NPROCS 1 3)
# the capacity stops of the exchanges, in a driver
pcx_add_driver(lumtrak_stop_driver drivers/lumtrak_stop_driver.cpp)
pcx_add_process_test(lumtrak_stops SOURCES lumtrak_stops.cpp DEPENDS lumtrak_stop_driver)
target_compile_definitions(lumtrak_stops PRIVATE DRIVER="$<TARGET_FILE:lumtrak_stop_driver>")
