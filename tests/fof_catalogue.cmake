# Group numbering, particle tags, host-halo temperatures and the times of
# the group-catalogue list, against planted groups on 1 and 3 tasks.
pcx_add_mpi_test(fof_catalogue
                 SOURCES fof_catalogue.cpp tree_support.cpp domain_decomp_store.cpp NPROCS 1 3)
