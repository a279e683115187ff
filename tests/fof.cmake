# Friends-of-friends groups: the partition, labels and group properties
# against a brute-force oracle on 1 to 4 tasks, with a normal and a tiny
# export table, and the arena and tree left by the whole pass.
pcx_add_mpi_test(fof_groups
                 SOURCES fof_groups.cpp tree_support.cpp domain_decomp_store.cpp NPROCS 1 2 3 4)
