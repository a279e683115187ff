# Domain decomposition: the driver, the top-level tree, the division of the
# curve, the particle exchange and the compaction of the particle arrays.
pcx_add_mpi_test(domain_decomp_conservation
                 SOURCES domain_decomp_conservation.cpp domain_decomp_store.cpp NPROCS 1 2 3 4)
pcx_add_mpi_test(domain_decomp_exchange
                 SOURCES domain_decomp_exchange.cpp domain_decomp_store.cpp NPROCS 1 2 3 4)
pcx_add_mpi_test(domain_decomp_compaction
                 SOURCES domain_decomp_compaction.cpp domain_decomp_store.cpp NPROCS 1 2 3)
pcx_add_mpi_test(domain_decomp_split SOURCES domain_decomp_split.cpp domain_decomp_store.cpp NPROCS 1)

pcx_add_driver(domain_decomp_stop_driver drivers/domain_decomp_stop_driver.cpp)
pcx_add_process_test(domain_decomp_stops SOURCES domain_decomp_stops.cpp DEPENDS domain_decomp_stop_driver)
target_compile_definitions(domain_decomp_stops PRIVATE DRIVER="$<TARGET_FILE:domain_decomp_stop_driver>")
