/* A stand-in updater program: the tests only read, sign and start it. */
int main(void) { return 0; }
