# Group numbering, particle tags, host-halo temperatures and the times of
# the group-catalogue list, against planted groups on 1 and 3 tasks.
pcx_add_mpi_test(fof_catalogue
                 SOURCES fof_catalogue.cpp tree_support.cpp domain_decomp_store.cpp NPROCS 1 3)

# One small run in clumps writes snapshots with their group catalogues and
# group-particle files and a snipshot; run modes 3 and 6 write the catalogues
# of its stored outputs; a separate reader (numpy, h5py) finds the groups
# again in the particle files and matches every catalogue.
pcx_add_process_test(fof_runs SOURCES fof_runs.cpp DEPENDS make_ics)
target_compile_definitions(fof_runs PRIVATE MAKE_ICS="$<TARGET_FILE:make_ics>")
# Run mode 6 with SmallOutputTar on 3 tasks: one archive holds the group and
# the subhalo catalogues of the snipshot, no directory stays beside it, and
# its files read back (tarfile, h5py) equal those of an unpacked run.
pcx_add_process_test(fof_snipshot_archive SOURCES fof_snipshot_archive.cpp DEPENDS make_ics)
target_compile_definitions(fof_snipshot_archive PRIVATE MAKE_ICS="$<TARGET_FILE:make_ics>")

# Group numbering on hand-made lists in a driver on two tasks: consistent
# lists are numbered; a group record without its entry in the group list
# stops the run.
pcx_add_driver(fof_numbering_stop_driver drivers/fof_numbering_stop_driver.cpp)
pcx_add_process_test(fof_numbering_stops SOURCES fof_numbering_stops.cpp DEPENDS fof_numbering_stop_driver)
target_compile_definitions(fof_numbering_stops PRIVATE DRIVER="$<TARGET_FILE:fof_numbering_stop_driver>")
