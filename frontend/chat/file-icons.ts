// File icons from material-icon-theme: a chosen set of its SVGs, inlined
// into the bundle, with the theme's own extension and file-name mapping
// for them.
const ICONS = import.meta.glob(
  "/node_modules/material-icon-theme/icons/{typescript,react_ts,javascript,react,json,markdown,mdx,python,rust,go,c,h,cpp,hpp,csharp,java,kotlin,swift,ruby,php,console,yaml,toml,settings,xml,html,css,sass,less,svg,image,pdf,zip,lock,database,document,log,table,vue,svelte,lua,dart,zig,elixir,haskell,ocaml,scala,r,cmake,webassembly,proto,graphql,tune,typescript-def,test-ts,nodejs,tsconfig,docker,makefile,readme,license,git,go-mod,vite,file,folder}.svg",
  { eager: true, query: "?url", import: "default" },
) as Record<string, string>;

const EXTENSIONS: Readonly<Record<string, string>> = {"ts":"typescript","tsx":"react_ts","js":"javascript","jsx":"react","mjs":"javascript","cjs":"javascript","json":"json","md":"markdown","mdx":"mdx","py":"python","rs":"rust","go":"go","c":"c","h":"h","cpp":"cpp","hpp":"hpp","cc":"cpp","cs":"csharp","java":"java","kt":"kotlin","swift":"swift","rb":"ruby","php":"php","sh":"console","bash":"console","zsh":"console","fish":"console","yml":"yaml","yaml":"yaml","toml":"toml","ini":"settings","xml":"xml","html":"html","htm":"html","css":"css","scss":"sass","sass":"sass","less":"less","svg":"svg","png":"image","jpg":"image","jpeg":"image","gif":"image","webp":"image","ico":"image","pdf":"pdf","zip":"zip","gz":"zip","tar":"zip","lock":"lock","sql":"database","txt":"document","log":"log","csv":"table","vue":"vue","svelte":"svelte","lua":"lua","dart":"dart","zig":"zig","ex":"elixir","exs":"elixir","hs":"haskell","ml":"ocaml","scala":"scala","r":"r","cmake":"cmake","wasm":"webassembly","proto":"proto","graphql":"graphql","env":"tune","d.ts":"typescript-def","test.ts":"test-ts","spec.ts":"test-ts"};
const NAMES: Readonly<Record<string, string>> = {"package.json":"nodejs","tsconfig.json":"tsconfig","dockerfile":"docker","makefile":"makefile","cmakelists.txt":"cmake","readme.md":"readme","license":"license",".gitignore":"git","go.mod":"go-mod","vite.config.ts":"vite"};

const url_of = (icon: string) => ICONS[`/node_modules/material-icon-theme/icons/${icon}.svg`] ?? ICONS["/node_modules/material-icon-theme/icons/file.svg"];

/** The icon name for a path: its file name, then its longest known extension. */
export const file_icon_name = (path: string, directory = false): string => {
  if (directory) return "folder";
  const name = (path.split("/").filter(Boolean).pop() ?? path).toLowerCase();
  if (NAMES[name]) return NAMES[name];
  const parts = name.split(".");
  for (let k = 1; k < parts.length; k++) {
    const ext = parts.slice(k).join(".");
    if (EXTENSIONS[ext]) return EXTENSIONS[ext];
  }
  return "file";
};

export const file_icon_url = (path: string, directory = false) => url_of(file_icon_name(path, directory));
