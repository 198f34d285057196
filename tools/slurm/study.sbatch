#!/bin/bash
# A cpchsim study on a Slurm cluster: rank 0 keeps the store, every other
# task runs jobs in a worker process on its node. Submit from the directory
# that holds the study file (it must be on a file system that every node sees
# under the same path; the store is opened by task 0 alone and wants working
# file locks, so not NFS: give --db a local disk or a parallel file system):
#
#     sbatch tools/slurm/study.sbatch load_sweep.toml
#
# Resubmitting the same script after a time limit, a lost node or a cancel
# resumes the study: only the runs missing from the store run.
#SBATCH --job-name=cpchsim-study
#SBATCH --nodes=4
#SBATCH --ntasks-per-node=16      # one task per core; task 0 only coordinates
#SBATCH --cpus-per-task=1
#SBATCH --time=04:00:00
#SBATCH --output=cpchsim-study-%j.out

set -euo pipefail
study_file=${1:?usage: sbatch study.sbatch STUDY_FILE [cpchsim study options]}
shift

# Keep every task on its own core, so that a task's worker has that core.
# srun starts Open MPI programs through PMIx; where that is not the site's
# default, add --mpi=pmix (srun --mpi=list shows what there is).
srun --cpu-bind=cores cpchsim study "$study_file" --mpi "$@"

# One task per node with a pool of workers each is the other way:
#   #SBATCH --ntasks-per-node=1
#   #SBATCH --cpus-per-task=16
#   srun --cpu-bind=none cpchsim study "$study_file" --mpi --jobs "$SLURM_CPUS_PER_TASK"
