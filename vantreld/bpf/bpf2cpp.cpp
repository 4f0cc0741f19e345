// Build tool: turns one program section of a BPF object file into a C++
// definition of struct vtrd_xdp_prog.  Map references become relocations
// naming the map by its index in the program's map-name table.
//   bpf2cpp OBJECT SECTION VARIABLE OUTPUT
#include <elf.h>
#include <linux/bpf.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

const char *const map_names[] = {"xdp_device_map", "xdp_radio_to_udpip_map",
                                 "xdp_udpip_to_radio_map"};

int fail(const std::string &what)
{
    fprintf(stderr, "bpf2cpp: %s\n", what.c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5)
        return fail("usage: bpf2cpp OBJECT SECTION VARIABLE OUTPUT");
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<char> img((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (img.size() < sizeof(Elf64_Ehdr) || memcmp(img.data(), ELFMAG, SELFMAG) != 0)
        return fail("not an ELF file");
    Elf64_Ehdr eh;
    memcpy(&eh, img.data(), sizeof(eh));
    if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_machine != EM_BPF ||
        eh.e_shoff + (size_t)eh.e_shnum * sizeof(Elf64_Shdr) > img.size())
        return fail("not a 64-bit BPF object");
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    memcpy(sh.data(), img.data() + eh.e_shoff, sh.size() * sizeof(Elf64_Shdr));
    auto in_bounds = [&](const Elf64_Shdr &s) {
        return s.sh_type == SHT_NOBITS || s.sh_offset + s.sh_size <= img.size();
    };
    for (auto &s : sh)
        if (!in_bounds(s))
            return fail("section out of bounds");
    const char *shstr = img.data() + sh[eh.e_shstrndx].sh_offset;
    int prog = -1, rel = -1, symtab = -1;
    for (int i = 0; i < (int)sh.size(); i++) {
        std::string name = shstr + sh[i].sh_name;
        if (name == argv[2])
            prog = i;
        if (sh[i].sh_type == SHT_SYMTAB)
            symtab = i;
    }
    if (prog < 0 || symtab < 0)
        return fail(std::string("no section ") + argv[2]);
    for (int i = 0; i < (int)sh.size(); i++)
        if (sh[i].sh_type == SHT_REL && (int)sh[i].sh_info == prog)
            rel = i;
    size_t count = sh[prog].sh_size / sizeof(struct bpf_insn);
    std::vector<struct bpf_insn> insns(count);
    memcpy(insns.data(), img.data() + sh[prog].sh_offset, count * sizeof(struct bpf_insn));
    const char *strtab = img.data() + sh[sh[symtab].sh_link].sh_offset;
    std::vector<Elf64_Sym> syms(sh[symtab].sh_size / sizeof(Elf64_Sym));
    memcpy(syms.data(), img.data() + sh[symtab].sh_offset, syms.size() * sizeof(Elf64_Sym));

    struct reloc {
        size_t insn;
        unsigned map;
    };
    std::vector<reloc> relocs;
    if (rel >= 0) {
        size_t n = sh[rel].sh_size / sizeof(Elf64_Rel);
        for (size_t r = 0; r < n; r++) {
            Elf64_Rel er;
            memcpy(&er, img.data() + sh[rel].sh_offset + r * sizeof(er), sizeof(er));
            size_t sym = ELF64_R_SYM(er.r_info);
            if (sym >= syms.size())
                return fail("bad relocation");
            std::string name = strtab + syms[sym].st_name;
            size_t at = er.r_offset / sizeof(struct bpf_insn);
            unsigned map = 0;
            while (map < 3 && name != map_names[map])
                map++;
            if (map == 3 || at + 1 >= count || insns[at].code != (BPF_LD | BPF_IMM | BPF_DW))
                return fail("unsupported reference to " + name);
            insns[at].src_reg = BPF_PSEUDO_MAP_FD;
            insns[at].imm = (int32_t)map;
            insns[at + 1].imm = 0;
            relocs.push_back({at, map});
        }
    }

    FILE *out = fopen(argv[4], "w");
    if (!out)
        return fail(std::string("cannot write ") + argv[4]);
    fprintf(out, "// Generated from %s section %s; do not edit.\n", argv[1], argv[2]);
    fprintf(out, "#include <linux/bpf.h>\n\n#include \"vantreld/vtrd_xdp.h\"\n\nnamespace\n{\n\n");
    fprintf(out, "const struct bpf_insn insns[] = {\n");
    for (auto &i : insns)
        fprintf(out, "    {0x%02x, %u, %u, %d, %d},\n", i.code, i.dst_reg, i.src_reg, i.off, i.imm);
    fprintf(out, "};\n\nconst struct vtrd_xdp_reloc relocs[] = {\n");
    for (auto &r : relocs)
        fprintf(out, "    {%zu, 0, 0},\n", r.insn);
    if (relocs.empty())
        fprintf(out, "    {0, 0, 0},\n");
    fprintf(out, "};\n\nconst char *const maps[] = {\"%s\", \"%s\", \"%s\"};\n\n} // namespace\n\n",
            map_names[0], map_names[1], map_names[2]);
    fprintf(out,
            "extern const struct vtrd_xdp_prog %s;\nconst struct vtrd_xdp_prog %s = {\n"
            "    \"%s\", \"Proprietary\", insns, %zu, relocs, %zu, maps, 3,\n};\n",
            argv[3], argv[3], argv[2], count, relocs.size());
    return fclose(out) == 0 ? 0 : 1;
}
