/* A host built against the installed headers and library. */
#include <stdio.h>
#include <string.h>

#include "Common/CommonFunc.h"
#include "Common/debugtool.h"
#include "Common/structure.h"

/* Calls the library and returns 0 only if GetModelName drops the leading word of the text, the
   tick count does not go back and Devices is 51204 bytes. */
int main(void)
{
    char text[] = "model QM F411TK";
    char model[64];
    unsigned long t0 = GetTickCount();
    memset(model, 0, sizeof model);
    vk_dbg_start(stderr, stderr, NULL);
    if (!GetModelName(text, model, (int)sizeof model) || strcmp(model, "QM F411TK") != 0)
        return 1;
    if (GetTickCount() < t0 || sizeof(Devices) != 51204)
        return 1;
    puts("host ok");
    return 0;
}
