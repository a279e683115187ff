# Settings for running the MPI programs here: OpenMPI refuses root without
# these, and small machines need oversubscription.
export OMPI_ALLOW_RUN_AS_ROOT=1
export OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
export OMPI_MCA_rmaps_base_oversubscribe=1
# With more tasks than cores a task that waits for a message must give its
# core to the others instead of spinning on it; a test of three tasks on two
# cores otherwise takes a hundred times longer.
export OMPI_MCA_mpi_yield_when_idle=1
# In MPI_Finalize a task waits at most 2 s for mpirun's answer (Open MPI 4.1);
# a busy machine can stall mpirun longer, and mpirun then reports a finished
# run as "exiting improperly" with status 1.  This accepts a task that ends
# with status 0 without that answer; failures still end the job as before.
export OMPI_MCA_orte_allowed_exit_without_sync=1
