// Process entry: hands over to the tray application.
int main() { return 0; }
