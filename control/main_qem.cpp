// qem_par: the main processing program.
int main() { return 0; }
