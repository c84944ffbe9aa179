/* A library that a stand-in variant imports at load time and that lives
 * only in that variant's folder: the provider's own dependency. */
__declspec(dllexport) const char *StandinHelperIdentity(void)
{
    return "with-helper";
}
