# Oct-tree and the export/import loop: tree invariants against direct sums,
# the node-space retry, the loop against brute force, and the sort of the
# export table.
pcx_add_mpi_test(tree_build_invariants
                 SOURCES tree_build_invariants.cpp tree_support.cpp domain_decomp_store.cpp NPROCS 1 2 3 4)
pcx_add_mpi_test(tree_export_loop
                 SOURCES tree_export_loop.cpp tree_support.cpp domain_decomp_store.cpp NPROCS 1 2 3 4)
pcx_add_mpi_test(tree_dataindex_sort SOURCES tree_dataindex_sort.cpp NPROCS 1)
pcx_add_driver(tree_stop_driver drivers/tree_stop_driver.cpp)
pcx_add_process_test(tree_stops SOURCES tree_stops.cpp DEPENDS tree_stop_driver)
target_compile_definitions(tree_stops PRIVATE DRIVER="$<TARGET_FILE:tree_stop_driver>")
