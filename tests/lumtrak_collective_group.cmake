# Subhalo finder for a group processed by all tasks together, against the
# serial search of the same group on one task.
pcx_add_mpi_test(lumtrak_collective_group SOURCES lumtrak_collective_group.cpp domain_decomp_store.cpp
                 NPROCS 1 2 3 4)
