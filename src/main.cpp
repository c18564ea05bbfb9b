// Process entry; filled in with the command line and start-up sequence.
int main() { return 1; }
