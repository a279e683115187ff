# Dynamic tree update, neighbour searches and the timestep limiter: searches
# against brute force in the periodic box, the tree carried forward against
# direct sums, the limiter against a direct application of its rules, and
# their stops.
pcx_add_mpi_test(ngb_searches
                 SOURCES ngb_searches.cpp tree_support.cpp domain_decomp_store.cpp NPROCS 1 2 3 4)
pcx_add_mpi_test(tree_update_cycles
                 SOURCES tree_update_cycles.cpp tree_support.cpp domain_decomp_store.cpp NPROCS 1 2 3 4)
pcx_add_mpi_test(limiter_cases
                 SOURCES limiter_cases.cpp tree_support.cpp domain_decomp_store.cpp NPROCS 1 2 3 4)
pcx_add_driver(ngb_stop_driver drivers/ngb_stop_driver.cpp)
pcx_add_process_test(ngb_stops SOURCES ngb_stops.cpp DEPENDS ngb_stop_driver)
target_compile_definitions(ngb_stops PRIVATE DRIVER="$<TARGET_FILE:ngb_stop_driver>")
