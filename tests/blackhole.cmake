# Black holes: seeding in friends-of-friends groups.
pcx_add_mpi_test(fof_seeding
                 SOURCES fof_seeding.cpp tree_support.cpp domain_decomp_store.cpp NPROCS 1 3)

# Black-hole smoothing lengths and gas sums against brute-force sums.
pcx_add_mpi_test(blackhole_density
                 SOURCES blackhole_density.cpp tree_support.cpp domain_decomp_store.cpp NPROCS 1 3)
