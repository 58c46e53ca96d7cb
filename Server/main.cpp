/*
 * Runs the whole server via RunServer; its result (0 after shutdown, 1 on failure) becomes the
 * exit status.
 */
#include "Startup.h"

int main(int argc, char** argv)
{
	return RunServer(argc, argv);
}
