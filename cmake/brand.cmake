# The service a build talks to, as cache variables; brand.cpp receives them as definitions.
# Lists are comma-separated. Defaults use the reserved .example domain.
set(TOVRA_BRAND_WEB_HOST "tovra.example" CACHE STRING "Service web host: update manifest, site page")
set(TOVRA_BRAND_API_HOST "api.tovra.example" CACHE STRING "Service API host: problem reports")
set(TOVRA_BRAND_SUB_HOST "sub.tovra.example" CACHE STRING "Host of the service's own subscriptions")
set(TOVRA_BRAND_OWN_DOMAIN "tovra.example" CACHE STRING "Service domain always routed through the tunnel")
set(TOVRA_BRAND_SUPPORT_BOT "TovraSupportBot" CACHE STRING "Telegram handle of the support bot, no at sign")
set(TOVRA_BRAND_CHECK_URLS "https://www.google.com/generate_204,https://cp.cloudflare.com/generate_204"
    CACHE STRING "Connectivity-check URLs answering 204, in order of use")
set(TOVRA_BRAND_DNS_SERVERS "1.1.1.1,8.8.8.8" CACHE STRING "DNS resolvers used when the user set none")

function(tovra_brand_definitions target)
    target_compile_definitions(${target} PRIVATE
        TOVRA_BRAND_WEB_HOST="${TOVRA_BRAND_WEB_HOST}"
        TOVRA_BRAND_API_HOST="${TOVRA_BRAND_API_HOST}"
        TOVRA_BRAND_SUB_HOST="${TOVRA_BRAND_SUB_HOST}"
        TOVRA_BRAND_OWN_DOMAIN="${TOVRA_BRAND_OWN_DOMAIN}"
        TOVRA_BRAND_SUPPORT_BOT="${TOVRA_BRAND_SUPPORT_BOT}"
        TOVRA_BRAND_CHECK_URLS="${TOVRA_BRAND_CHECK_URLS}"
        TOVRA_BRAND_DNS_SERVERS="${TOVRA_BRAND_DNS_SERVERS}")
endfunction()
