// updsim-peak OUT PROGRAM [ARGS...]: runs PROGRAM and writes its peak resident memory in KiB
// (the largest of it and of every child it waited for) to the file OUT, and the whole process
// tree's peak (the largest sum of the processes alive at once, sampled every 5 ms) to OUT.tree;
// exits with PROGRAM's status. Standard input, output and error are PROGRAM's.
#include <cstdio>
#include <string>

#include "sim/peak_rss.h"

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: updsim-peak OUT PROGRAM [ARGS...]\n");
        return 2;
    }
    long lPeak = 0;
    long lTree = 0;
    int iStatus = SIM_RunMeasuredTree(argv + 2, &lPeak, &lTree, 5000);
    if (iStatus < 0) {
        std::perror("updsim-peak: fork");
        return 2;
    }
    std::FILE *pOut = std::fopen(argv[1], "w");
    if (!pOut || std::fprintf(pOut, "%ld\n", lPeak) < 0 || std::fclose(pOut) != 0) {
        std::perror(argv[1]);
        return 2;
    }
    const std::string strTree = std::string(argv[1]) + ".tree";
    std::FILE *pTree = std::fopen(strTree.c_str(), "w");
    if (!pTree || std::fprintf(pTree, "%ld\n", lTree) < 0 || std::fclose(pTree) != 0) {
        std::perror(strTree.c_str());
        return 2;
    }
    return iStatus;
}
