/* Plugs the testbed's default adapters into the wine prefix it runs in. */
void tamber_testbed_plug_defaults(void);

int main(void) {
    tamber_testbed_plug_defaults();
    return 0;
}
